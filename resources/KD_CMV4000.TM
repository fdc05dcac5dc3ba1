; KD_CMV4000 timing text: placeholder until the model's timing is written
