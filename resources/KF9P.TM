; KF9P timing text: placeholder until the model's timing is written
